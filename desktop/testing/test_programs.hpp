#pragma once

// The entries of the test programs, whose code is compiled once, as one batch
// (corvessa_test_programs); each program is program_main.cpp calling its own. Each program's
// helpers live in its namespace: the files share a batch.
namespace corvessa_bridge_probe {
int run(int argc, char** argv);
}
namespace corvessa_capture_tool {
int run(int argc, char** argv);
}
namespace corvessa_capture_window {
int run(int argc, char** argv);
}
namespace corvessa_confirm_dialog {
int run(int argc, char** argv);
}
namespace corvessa_desktop_scripted {
int run(int argc, char** argv);
}
namespace corvessa_gtk_test {
int run(int argc, char** argv);
}
namespace cv_timetool {
int run(int argc, char** argv);
}
