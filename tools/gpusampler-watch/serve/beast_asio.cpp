// Boost.Asio's and Boost.Beast's own functions, compiled once here in a
// library of their own (BOOST_*_SEPARATE_COMPILATION, set by the build for
// every user), rather than inline in the HTTP server's translation unit,
// whose compile time they would lengthen.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
