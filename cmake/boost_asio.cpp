// Compiled part of Asio, built once for the whole tree.
#include <boost/asio/impl/src.hpp>
