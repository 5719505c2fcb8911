// Boost.Beast's compiled parts, built once for every target that links
// quarn_rpc (BOOST_BEAST_SEPARATE_COMPILATION is public on it) instead of
// inline in each translation unit that includes Beast.
#include <boost/beast/src.hpp>
