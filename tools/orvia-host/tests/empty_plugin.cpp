// Loads, runs a static initialiser, registers nothing.
int orvia_empty_plugin_value = 1;
