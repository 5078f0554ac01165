#include "parser.hpp"

// Not built yet: a reply is never taken as parsed.
int Data_parser(char*) { return -1; }
