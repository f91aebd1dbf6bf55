#pragma once
#include <cstdio>
#include <cstdlib>
#include <time.h>
inline double qm_trace_now() { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }
#define QM_TRACE(...) do { if (std::getenv("QM_TRACE")) { std::fprintf(stderr, "T %.3f ", qm_trace_now()); std::fprintf(stderr, __VA_ARGS__); std::fputc('\n', stderr);} } while (0)
