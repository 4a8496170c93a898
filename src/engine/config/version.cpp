/*
 * Stops the build unless the schema version is 5.
 */
#include "engine/config/version.h"

static_assert(ravlo::DATABASE_SCHEMA_VERSION == 5);
