#include "store_server.h"
