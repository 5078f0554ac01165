#include "export.hpp"

void export_records() {}
