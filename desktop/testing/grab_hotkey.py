#!/usr/bin/python3
# Test helper: another X client that holds a global shortcut, grabbed on the root window the way
# a desktop's own shortcut daemon would. Argument: the key's name ("d"); the shortcut is
# Control+Alt with it. Prints "grabbed" once the server has it and holds it until standard input
# closes.
import ctypes
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                         ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

CONTROL, MOD1, GRAB_ASYNC = 4, 8, 1

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no display")
code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(sys.argv[1].encode()))
x11.XGrabKey(display, code, CONTROL | MOD1, x11.XDefaultRootWindow(display), 0, GRAB_ASYNC, GRAB_ASYNC)
x11.XSync(display, 0)
print("grabbed", flush=True)
sys.stdin.read()
