// The coverage hook of programs in the fuzz build other than the fuzz targets: it does nothing.
// The fuzz driver's own definition takes its place in the targets.
extern "C" __attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
