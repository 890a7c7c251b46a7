function stream = recording_stream(rec, name)
% RECORDING_STREAM  The stream named NAME of a recording read by navo.read_recording.
%   eeg = navo.recording_stream(rec, 'EEG-amp')
% Raises 'navo:recording' listing the recorded streams when none has that name, and when
% several have (give the index into rec.streams instead).
  names = {rec.streams.name};
  match = find(strcmp(names, name));
  if numel(match) == 1
    stream = rec.streams(match);
    return;
  end
  if isempty(names)
    held = 'no stream';
  else
    held = strjoin(names, ', ');
  end
  if isempty(match)
    error('navo:recording', '%s holds no stream named ''%s''; it holds: %s', rec.path, name, held);
  end
  error('navo:recording', '%s holds %d streams named ''%s'' (at %s); index rec.streams instead', ...
        rec.path, numel(match), name, mat2str(match));
end
