// Asio's non-template code, compiled once for every program (the build defines
// BOOST_ASIO_SEPARATE_COMPILATION, so no other file generates it).
#include <boost/asio/impl/src.hpp>
