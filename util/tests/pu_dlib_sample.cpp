// A tiny shared library that the dynamic-loading tests load and look into.
extern "C" {

int pu_dlib_sample_value = 42;

int pu_dlib_sample_twice(int x) {
    return 2 * x;
}
}
