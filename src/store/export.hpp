// Export of the newest row as the day's XML file, and its hand-off copy.
#pragma once

// Writes the newest row of the configured table into the export folder and copies the file
// into the hand-off folder. Outcomes are not reported.
void export_records();
