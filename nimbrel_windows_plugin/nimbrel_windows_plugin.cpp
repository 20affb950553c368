// The plugin's exported entry points. The registration itself lives in frame/.
