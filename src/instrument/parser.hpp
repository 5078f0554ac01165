// Report parser.
#pragma once

// Splits the reply into records, stores new ones and exports when any was stored.
// Returns 0, or -1 when a record could not be inserted.
int Data_parser(char* text);
