@echo off
rem Starts the host in this folder and keeps the window open after it ends.
chcp 65001 >nul
"%~dp0tessaran-host.exe" %*
pause
