// The compiled parts of Boost.Asio (with its TLS) and Boost.Beast, built
// once here instead of in every file that uses them: the gateway builds
// with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION.
// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
