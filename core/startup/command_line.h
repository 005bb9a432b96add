// The fixed command line: -t rtsp port, -s https port, -w watchdog, -p ignored.
#pragma once

struct command_line_values {
  unsigned p_rtsp_port = 554;
  unsigned p_https_port = 443;
  unsigned wdt_enable = 1;
};

// Parses argv; an unknown option or one without its value prints the usage
// text and parsing goes on. Never stops the process.
command_line_values parse_command_line_values(int argc, char** argv);
// Fills the command-line fields of the configuration record.
void parse_command_line(int argc, char** argv);
void print_usage(const char* program);
