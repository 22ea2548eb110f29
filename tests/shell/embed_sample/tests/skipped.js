skipped
