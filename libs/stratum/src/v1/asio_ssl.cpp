// Asio's TLS layer, compiled once for the pool connection and its simulator.
#include <boost/asio/ssl/impl/src.hpp>
