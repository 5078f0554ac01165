#include "measurement_store.hpp"

// Not built yet: nothing can be stored.
int sql_read(const char*, const char*, const char*, const char*, const char*) { return -1; }
int sql_insert(const MeasurementRecord&, const char*, const char*, const char*, const char*) {
    return -1;
}
int store_record(const MeasurementRecord&) { return -1; }
