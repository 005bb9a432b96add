// The /get_status document: one snapshot of the running box.
#pragma once

class xml_writer;

// The body: version and run times, load, disk, networks, audio and video
// input and the nine streams with their outputs. Reads the configuration
// record and never writes it.
void write_status_xml(xml_writer& w);
