// The one source of the programs that build the test programs' precompiled
// headers (cmake/Quarlis.cmake); they run no test.
