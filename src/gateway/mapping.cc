#include "gateway/mapping.h"
