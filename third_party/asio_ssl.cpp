// The one translation unit that holds Asio's TLS layer (the pool connection's
// and the outgoing HTTP client's).
#include <boost/asio/ssl/impl/src.hpp>
