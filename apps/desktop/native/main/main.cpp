// tavrine-download: the application. It takes no arguments of its own.
#include "lib/entry.hpp"

int main() { lib::main(); }
