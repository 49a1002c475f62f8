// Builds the precompiled header that other targets reuse.
