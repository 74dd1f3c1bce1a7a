# front tests
