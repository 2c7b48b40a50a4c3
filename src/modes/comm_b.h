// Comm-B register inference: rate the payload of a DF20/21 as each known register and
// decode the single best one.
#pragma once

#include "modes/modes_message.h"

void commbDecode(ModesMessage* mm);

// Register decoders: score (<= 0 means "not this register"); with store set they also
// write commb_format and the values into *mm.
int decodeEmptyResponse(ModesMessage* mm, bool store);
int decodeBDS10(ModesMessage* mm, bool store);
int decodeBDS20(ModesMessage* mm, bool store);
int decodeBDS30(ModesMessage* mm, bool store);
int decodeBDS17(ModesMessage* mm, bool store);
int decodeBDS40(ModesMessage* mm, bool store);
int decodeBDS50(ModesMessage* mm, bool store);
int decodeBDS60(ModesMessage* mm, bool store);
int decodeBDS44(ModesMessage* mm, bool store);
int decodeBDS05(ModesMessage* mm, bool store);
