// Compiled part of Asio SSL, built once for the whole tree.
#include <boost/asio/ssl/impl/src.hpp>
