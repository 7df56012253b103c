// The error types are header-only; this unit anchors the module.
#include "engine/core/io/cloud_errors.h"
