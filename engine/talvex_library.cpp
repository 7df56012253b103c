// The shared library's objects come from the engine modules; this unit only
// gives the target a source of its own.
