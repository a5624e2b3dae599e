// Does nothing; an empty function with external linkage and no arguments.
void ovrin_core_anchor() {}
