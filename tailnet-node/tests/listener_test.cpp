int dummy_listener_test;
