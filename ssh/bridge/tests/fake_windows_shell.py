#!/usr/bin/python3
"""The default shell of an OpenSSH server on Windows, as far as the bridge
client's installation speaks to it; sshd runs it as a ForceCommand with the
client's command in SSH_ORIGINAL_COMMAND. It answers the cmd.exe platform
question, takes a PowerShell staging install (the base64 text of the helper
on standard input) and the PowerShell removal, runs the installed helper's
companion action, and refuses everything else as cmd.exe does. What it was
given is appended to the record file named by its one argument."""
import base64
import hashlib
import os
import re
import sys

POWERSHELL = ('C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile '
              '-NonInteractive -OutputFormat Text -EncodedCommand ')
STAGING = 'C:\\Users\\ivrel\\AppData\\Local\\IvrelSSH-Bridge-'


def note(line):
    with open(sys.argv[1], 'a') as record:
        record.write(line + '\n')


def main():
    command = os.environ.get('SSH_ORIGINAL_COMMAND', '')
    if command.startswith('C:\\Windows\\System32\\cmd.exe /d /c '):
        sys.stdout.write('AMD64 windows\r\n')
        return 0
    if command.startswith(POWERSHELL):
        script = base64.b64decode(command[len(POWERSHELL):]).decode('utf-16-le')
        staging = re.search(r"'IvrelSSH-Bridge-([A-Za-z0-9_-]+)'", script)
        size = re.search(r'\$ivrelSize=(\d+);', script)
        if staging and size:
            data = base64.b64decode(''.join(line.strip() for line in sys.stdin))
            if len(data) != int(size.group(1)):
                sys.stderr.write('Truncated bridge upload\r\n')
                return 1
            note('install %s %d %s' % (staging.group(1), len(data), hashlib.sha256(data).hexdigest()))
            sys.stdout.write('IVREL_SOCKET_BRIDGE_EXECUTABLE=%s%s\\ivrel-socket-bridge.exe\n'
                             % (STAGING, staging.group(1)))
            return 0
        removal = re.search(r"\$ivrelExe='([^']*)';", script)
        if removal and 'Invalid bridge cleanup path' in script:
            note('remove ' + removal.group(1))
            return 0
    if command.startswith(STAGING) and command.endswith('\\ivrel-socket-bridge.exe --ivrel-dazi'):
        note('companion ' + command)
        sys.stdout.write('companion home\r\n')
        return 0
    sys.stderr.write("'%s' is not recognized as an internal or external command,\r\n"
                     'operable program or batch file.\r\n' % command.split(' ')[0])
    return 1


sys.exit(main())
