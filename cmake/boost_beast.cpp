// Compiled part of Beast, built once for the whole tree.
#include <boost/beast/src.hpp>
