// Shared between the modem's bring-up and its answer parsers.
#pragma once
#include <string>

void g4_store_imei(const std::string& imei);
void g4_reset_answers();
