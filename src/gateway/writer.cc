#include "gateway/writer.h"
