#pragma once
// The one place that includes Python.h, so that every translation unit sees
// the same limited-API configuration.

#ifndef Py_LIMITED_API
#error "velmo_engine is built against the limited API; Py_LIMITED_API must be defined"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
