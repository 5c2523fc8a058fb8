// Defines a single global int with external linkage, set to zero.
int unused_support_anchor = 0;
