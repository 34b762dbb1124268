#!/bin/sh
# Sample join script for scripts/run: the platform provides the real one.
# In the detached test mode the agent writes it but does not run it.
exit 0
