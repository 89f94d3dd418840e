// Process entry. Everything, the command line included, happens in run(); the
// process then ends at once with its status. Ending here without returning
// skips static destructors and the runtime's teardown: worker threads may
// still hold abandoned tasks, and every mode has put its hardware safe before
// run() comes back.
#include <brovand/entry.hpp>

#include <cstdlib>

int main(int argc, char** argv) { std::_Exit(brovand::main::run(argc, argv)); }
