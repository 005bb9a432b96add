// Time zone, NTP client, host name and mDNS. Main thread at start-up; the
// advanced-settings setter also runs start_ntp and apply_time_zone.
#pragma once

// Sets TZ from time_zone (hours east of UTC) in the POSIX manner: 8 gives
// "UTC-8:00", -5 gives "UTC+5:00"; local time follows it at once. Safe
// from any thread while others take local time.
void apply_time_zone();
// When ntp_enable is set and ntp_server is a valid host: ends the running NTP
// client and starts "ntpd -p <server> &".
void start_ntp();
// Ends the first NTP client the process list shows.
void kill_ntpd();
// "hostname <sanitised hostname>", then the mDNS daemons when mdns_enable.
void apply_hostname_and_mdns();
