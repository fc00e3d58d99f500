#include "gateway/announcer.h"
