#include "modem/at_exchange.h"
