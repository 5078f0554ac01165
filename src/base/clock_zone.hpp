// Clock zones by name, as /usr/share/zoneinfo holds them.
//
// A station's instrument keeps wall-clock time with no zone; its stop times are read in the
// station's zone (a name such as Europe/Berlin) wherever they are read, on the station or on the
// central server. A name from outside (a station's own table, an operator's command) is used only
// when it has the form of a zone name and the machine has that zone's file, so that no name can
// reach beyond the zone folder and an unknown one is never read silently as UTC.
//
// Results: usable_zone a verdict; machine_zone a name, empty when none can be told.
#pragma once

#include <string>
#include <string_view>

// Whether `zone` names a zone of /usr/share/zoneinfo: parts of letters, digits, _ + or -
// between slashes, at most 64 characters, a file the machine has.
bool usable_zone(std::string_view zone);

// Makes `zone` (when usable_zone) the local zone for its life and puts the one before back:
// the local-time functions then read its zone file once, not at every call.
class ZoneScope {
  public:
    explicit ZoneScope(std::string_view zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    bool set_ = false;
    bool had_ = false;
    std::string saved_;
};

// The zone this machine runs in: TZ, else /etc/timezone, else the name /etc/localtime links
// to; empty when none can be told.
std::string machine_zone();
