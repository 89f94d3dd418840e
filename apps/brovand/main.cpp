// Process entry. Everything, the command line included, happens in run(); the
// process then ends at once with its status. run() comes back only after
// every mode has put its hardware safe and every task of the runtime has
// ended, so skipping static destructors here loses nothing.
#include <brovand/entry/entry.hpp>

#include <cstdlib>

int main(int argc, char** argv) { std::_Exit(brovand::main::run(argc, argv)); }
