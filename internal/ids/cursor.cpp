#include "internal/ids/cursor.h"
