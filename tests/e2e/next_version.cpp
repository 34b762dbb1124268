// The build values of the agent's second build, merrow_next: the agent's own
// version.cpp, compiled with another version value.
#include "pkg/version.cpp"
