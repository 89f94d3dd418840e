// The one translation unit that holds toml++'s compiled implementation.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
