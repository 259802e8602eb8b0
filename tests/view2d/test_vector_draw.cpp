#include "GLTestFixture.h"
VIEWER_GL_TEST_MAIN()
