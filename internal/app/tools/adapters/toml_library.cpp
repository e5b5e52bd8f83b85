// toml++'s implementation, compiled once into the program: the other files
// include its declarations alone (TOML_HEADER_ONLY=0). Built outside the
// unity batches, so that no other file includes the header first.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
