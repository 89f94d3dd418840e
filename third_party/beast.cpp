// The one translation unit that holds Beast's compiled implementation (the
// HTTP parser, status and field tables, and the in-memory test stream).
#include <boost/beast/src.hpp>
