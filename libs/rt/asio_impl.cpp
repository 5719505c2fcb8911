// Boost.Asio's compiled parts, built once for every target that links
// quarn_rt (BOOST_ASIO_SEPARATE_COMPILATION is public on it) instead of
// inline in each translation unit that includes Asio.
#include <boost/asio/impl/src.hpp>
