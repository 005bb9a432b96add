// XML views of the configuration: the bodies of /get_sys, /get_input, /get_output, /get_osd and /get_adv.
#pragma once
#include "core/xml_writer.h"

// Each appends its elements, in the web API's order, to the writer. Secrets
// (passwords, pass phrases, keys, tokens) are present and empty. Text fields
// are read under config_lock. Out-of-range indices count as 0.
void config_network_xml(xml_writer& w);
void config_input_audio_xml(xml_writer& w, int group);
void config_stream_xml(xml_writer& w, int group, int stream);
void config_osd_xml(xml_writer& w, int group, int stream, int area);
void config_advanced_xml(xml_writer& w);
